// Copies the display font and the face-detector model out of their npm packages
// into public/, so that the page build packs them. Nothing here is committed.
import { mkdirSync, copyFileSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const mod = (p) => join(root, 'node_modules', p)

mkdirSync(join(root, 'public/fonts'), { recursive: true })
copyFileSync(
  mod('@expo-google-fonts/zcool-kuaile/400Regular/ZCOOLKuaiLe_400Regular.ttf'),
  join(root, 'public/fonts/ZCOOLKuaiLe-Regular.ttf'),
)

const modelDir = join(root, 'public/models')
mkdirSync(modelDir, { recursive: true })
const shard = 'tiny_face_detector_model-shard1'
copyFileSync(mod('@vladmandic/face-api/model/tiny_face_detector_model.bin'), join(modelDir, shard))
const manifest = JSON.parse(
  readFileSync(mod('@vladmandic/face-api/model/tiny_face_detector_model-weights_manifest.json'), 'utf8'),
)
for (const group of manifest) group.paths = [shard]
writeFileSync(join(modelDir, 'tiny_face_detector_model-weights_manifest.json'), JSON.stringify(manifest))
