import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { readFileSync, existsSync } from 'node:fs'
import { resolve } from 'node:path'

// Deployment settings: one KEY=VALUE file shared with the shell and the family service.
export function readDeploymentSettings(file) {
  const settings = {}
  if (!file || !existsSync(file)) return settings
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line.trim())
    if (m) settings[m[1]] = m[2]
  }
  return settings
}

const settingsFile = process.env.PAVOLI_DEPLOYMENT_ENV || resolve('build/deployment.env')
const settings = readDeploymentSettings(settingsFile)
const development = process.env.PAVOLI_DEVELOPMENT === '1' || process.env.PAVOLI_DEVELOPMENT === 'true'

// Build settings compiled into the page (see src/config.js).
const pageConfig = {
  // An empty base URL in the settings: a client with no service of its own,
  // which pairs with the family's service (the packages).
  serviceBaseUrl: 'PAVOLI_SERVICE_BASE_URL' in settings ? settings.PAVOLI_SERVICE_BASE_URL : 'http://127.0.0.1:8787',
  signingConstant: settings.PAVOLI_SIGNING_CONSTANT || '',
  development,
  devUnlockTaps: 7,
  devUnlockGapMs: 600,
}

export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: {
    __PAVOLI_CONFIG__: JSON.stringify(pageConfig),
  },
  build: {
    outDir: process.env.PAVOLI_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2020',
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{js,ts}'],
    restoreMocks: true,
    // Some tests import whole page modules (the players pull in large
    // libraries); on a busy two-core machine the first import can take
    // longer than the default five seconds.
    testTimeout: 30000,
  },
})
