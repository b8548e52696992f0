// Answers the parents' gate as a grown-up would: reads the question (Chinese
// numerals) and taps the digits of the answer. A script for the page, usable
// as a function body (the shell's eval) or as an expression (Playwright).
export const passParentsGate = `(() => {
  const N = { 零: 0, 一: 1, 二: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 }
  const read = (t) => {
    if (!t.includes('十')) return N[t]
    const [tens, ones] = t.split('十')
    return (tens ? N[tens] : 1) * 10 + (ones ? N[ones] : 0)
  }
  const m = /^(\\S+) (加|乘) (\\S+) 等于多少？$/.exec(document.querySelector('[data-gate-question]').textContent)
  const answer = String(m[2] === '加' ? read(m[1]) + read(m[3]) : read(m[1]) * read(m[3]))
  for (const d of answer) document.querySelector('[data-gate-key="' + d + '"]').click()
  return answer
})()`
