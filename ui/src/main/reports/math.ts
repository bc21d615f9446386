// Formulas of reports, drawn by KaTeX. Loaded on demand: only a report with a formula pulls this
// module, KaTeX and its style sheet and fonts into the page.
import 'katex/dist/katex.min.css';
import rehypeKatex from 'rehype-katex';
import type { Pluggable } from 'unified';

/**
 * The Markdown pipeline's formula step. A formula KaTeX cannot read is shown as its source in the
 * error colour; commands that could reach outside the formula (\href, \url, \html…) stay off, and
 * sizes and macro expansion are bounded so that one formula cannot hang the page.
 */
export const rehypeMath: Pluggable = [
  rehypeKatex,
  { throwOnError: false, strict: 'ignore', trust: false, maxSize: 50, maxExpand: 500, output: 'htmlAndMathml' },
];
