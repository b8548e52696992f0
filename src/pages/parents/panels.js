// Extra panels of the parents' corner, in the order shown below the built-in
// sections. Each entry is { key, title, load }, where `load` imports a
// component (it is loaded only when the corner opens). The eye-care
// calibration panel goes here:
//   { key: 'calibration', title: '护眼距离校准', load: () => import('./CalibrationPanel.vue') }
export const parentsPanels = [{ key: 'calibration', title: '护眼距离校准', load: () => import('./CalibrationPanel.vue') }]
