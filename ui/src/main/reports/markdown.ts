// How a report's Markdown is shaped before it is drawn: the title heading that repeats the
// report's name goes, bold paragraph leads become headings, top-level headings become numbered
// sections, and a dash typed after a list bullet is dropped. Formulas ($…$, $$…$$) are read as
// math, but a dollar amount stays text; which renderers a report needs is read from its tree.
import type { Heading, Nodes, Paragraph, PhrasingContent, Root, RootContent } from 'mdast';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import { unified } from 'unified';

/** A bold lead longer than this stays a paragraph. */
export const LEAD_MAX_CHARS = 80;
/** With this many sections the report gets a table of contents. */
export const TOC_MIN_SECTIONS = 4;

export interface Section {
  id: string;
  title: string;
}

/** The plain text of a node. */
export function plainText(node: Nodes): string {
  if ('value' in node && typeof node.value === 'string') return node.value;
  if (node.type === 'image') return node.alt ?? '';
  if ('children' in node) return (node.children as Nodes[]).map(plainText).join('');
  return '';
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;
const BULLET_DASH = /^(\s*(?:[-*+]|\d{1,9}[.)])[ \t]+)[-–—][ \t]+(?=\S)/;

/** Drops a dash that follows a list bullet ("- — text" reads "- text"), outside fenced code. */
export function dropBulletDashes(markdown: string): string {
  let fence: string | null = null;
  return markdown
    .split('\n')
    .map((line) => {
      const opener = FENCE.exec(line);
      if (fence !== null) {
        if (opener && opener[1][0] === fence[0] && opener[1].length >= fence.length) fence = null;
        return line;
      }
      if (opener) {
        fence = opener[1];
        return line;
      }
      return line.replace(BULLET_DASH, '$1');
    })
    .join('\n');
}

function isLeadEnd(text: string): boolean {
  return /[.!?…]$/.test(text);
}

/** The heading and the rest of a paragraph that opens with a short bold lead, or null. */
function splitLead(paragraph: Paragraph, depth: Heading['depth']): RootContent[] | null {
  const [first, ...rest] = paragraph.children;
  if (!first || first.type !== 'strong') return null;
  let title = plainText(first).trim();
  if (title === '' || title.length > LEAD_MAX_CHARS || isLeadEnd(title)) return null;
  const headingChildren: PhrasingContent[] = title.endsWith(':')
    ? [{ type: 'text', value: title.replace(/:+$/, '').trim() }]
    : first.children;
  title = title.replace(/:+$/, '').trim();
  if (title === '') return null;
  const tail = [...rest];
  // A colon after the lead, then the line break, belong to the lead.
  if (tail[0]?.type === 'text') {
    const value = tail[0].value.replace(/^:/, '').replace(/^[ \t]*\n?[ \t]*/, '');
    if (value === '') tail.shift();
    else tail[0] = { ...tail[0], value };
  }
  if (tail[0]?.type === 'break') tail.shift();
  if (tail[0]?.type === 'text') {
    const value = tail[0].value.replace(/^\s+/, '');
    if (value === '') tail.shift();
    else tail[0] = { ...tail[0], value };
  }
  const heading: Heading = { type: 'heading', depth, children: headingChildren };
  return tail.length > 0 ? [heading, { type: 'paragraph', children: tail }] : [heading];
}

/**
 * Shapes the parsed report in place and returns its sections: drops a first level-1 heading
 * equal to `name`, turns bold leads into headings of the top level (3 without headings) and
 * marks every top-level heading with the id "sec-N".
 */
export function shapeReportTree(tree: Root, name: string): Section[] {
  const wanted = name.trim().toLowerCase();
  const firstH1 = tree.children.findIndex((n) => n.type === 'heading' && n.depth === 1);
  if (firstH1 >= 0 && wanted !== '' && plainText(tree.children[firstH1]).trim().toLowerCase() === wanted) {
    tree.children.splice(firstH1, 1);
  }
  const depths = tree.children.filter((n): n is Heading => n.type === 'heading').map((h) => h.depth);
  const top = (depths.length > 0 ? Math.min(...depths) : 3) as Heading['depth'];
  const shaped: RootContent[] = [];
  for (const node of tree.children) {
    const split = node.type === 'paragraph' ? splitLead(node, top) : null;
    shaped.push(...(split ?? [node]));
  }
  tree.children = shaped;
  const sections: Section[] = [];
  for (const node of tree.children) {
    if (node.type !== 'heading' || node.depth !== top) continue;
    const id = `sec-${sections.length}`;
    node.data = { ...node.data, hProperties: { ...(node.data?.hProperties ?? {}), id } };
    sections.push({ id, title: plainText(node).trim() });
  }
  return sections;
}

/** The remark plugin of `shapeReportTree`, for the Markdown renderer. */
export function remarkReport(options: { name: string }) {
  return (tree: Root) => {
    shapeReportTree(tree, options.name);
  };
}

/**
 * Takes back the inline formulas that are money: "from $5 to $10" is no formula. As in Pandoc, an
 * inline formula's first and last characters are not white space and no digit follows it.
 */
export function remarkPlainDollars() {
  return (tree: Root, file: { value?: unknown }) => {
    const source = typeof file.value === 'string' ? file.value : String(file.value ?? '');
    const walk = (node: Nodes) => {
      if (!('children' in node)) return;
      node.children = node.children.map((child) => {
        if (child.type !== 'inlineMath') {
          walk(child);
          return child;
        }
        const start = child.position?.start.offset;
        const end = child.position?.end.offset;
        if (start === undefined || end === undefined) return child;
        const raw = source.slice(start, end);
        const inner = raw.replace(/^\$+|\$+$/g, '');
        if (inner !== '' && !/^\s|\s$/.test(inner) && !/^\d/.test(source.slice(end, end + 1))) return child;
        return { type: 'text', value: raw, position: child.position };
      }) as typeof node.children;
    };
    walk(tree);
  };
}

/** Parses Markdown as the renderer does (with the GitHub extensions and formulas). */
export function parseMarkdown(markdown: string): Root {
  const processor = unified().use(remarkParse).use(remarkGfm).use(remarkMath).use(remarkPlainDollars);
  return processor.runSync(processor.parse(markdown), markdown) as Root;
}

/** The renderers a report needs: formulas, diagrams (fenced "mermaid" code). */
export function reportFeatures(tree: Root): { math: boolean; diagrams: boolean } {
  const found = { math: false, diagrams: false };
  const walk = (node: Nodes) => {
    if (node.type === 'math' || node.type === 'inlineMath') found.math = true;
    if (node.type === 'code' && node.lang?.toLowerCase() === 'mermaid') found.diagrams = true;
    if ('children' in node) for (const child of node.children) walk(child);
  };
  walk(tree);
  return found;
}

/** The sections of a report as it will be drawn. */
export function reportSections(markdown: string, name: string): Section[] {
  return shapeReportTree(parseMarkdown(dropBulletDashes(markdown)), name);
}
