// A report as text for a messenger chat: the messenger reads **bold**, __italic__, ~~strike~~
// and `code` once the message is sent, so the Markdown is rewritten into those marks.
import type { List, ListItem, Nodes, RootContent, Table } from 'mdast';
import { parseMarkdown, plainText } from './markdown';

const INDENT = '   ';

function stripTags(html: string): string {
  return html.replace(/<[^>]*>/g, '');
}

function inline(node: Nodes): string {
  switch (node.type) {
    case 'text':
      return node.value;
    case 'strong':
      return `**${inlineAll(node.children)}**`;
    case 'emphasis':
      return `__${inlineAll(node.children)}__`;
    case 'delete':
      return `~~${inlineAll(node.children)}~~`;
    case 'inlineCode':
      return `\`${node.value}\``;
    case 'break':
      return '\n';
    case 'link': {
      const text = inlineAll(node.children).trim();
      return text === '' || text === node.url ? node.url : `${text} (${node.url})`;
    }
    case 'image':
      return node.alt ?? '';
    case 'html':
      return stripTags(node.value);
    default:
      return 'children' in node ? inlineAll(node.children as Nodes[]) : plainText(node);
  }
}

function inlineAll(nodes: readonly Nodes[]): string {
  return nodes.map(inline).join('');
}

function listText(list: List, level: number): string {
  const start = list.start ?? 1;
  return list.children.map((item, i) => itemText(item, list.ordered ? `${start + i}. ` : '• ', level)).join('\n');
}

function itemText(item: ListItem, bullet: string, level: number): string {
  const mark = item.checked === true ? '☑ ' : item.checked === false ? '☐ ' : bullet;
  const pad = INDENT.repeat(level);
  const lines: string[] = [];
  for (const child of item.children) {
    if (child.type === 'list') {
      lines.push(listText(child, level + 1));
      continue;
    }
    const text = block(child, level + 1);
    if (text === '') continue;
    if (lines.length === 0) lines.push(pad + mark + text.split('\n').join(`\n${pad}${INDENT}`));
    else lines.push(text.split('\n').map((l) => pad + INDENT + l).join('\n'));
  }
  return lines.length > 0 ? lines.join('\n') : pad + mark.trimEnd();
}

function tableText(table: Table): string {
  const rows = table.children.map((row) => row.children.map((cell) => inlineAll(cell.children).trim()).join(' — '));
  if (rows.length === 0) return '';
  const [head, ...rest] = rows;
  return [`**${head}**`, ...rest.map((r) => `• ${r}`)].join('\n');
}

function block(node: RootContent, level = 0): string {
  switch (node.type) {
    case 'heading':
      return `**${inlineAll(node.children).trim()}**`;
    case 'paragraph':
      return inlineAll(node.children);
    case 'list':
      return listText(node, level);
    case 'table':
      return tableText(node);
    case 'code':
      return `\`\`\`\n${node.value}\n\`\`\``;
    case 'thematicBreak':
      return '—';
    case 'html':
      return stripTags(node.value).trim();
    case 'blockquote':
      return node.children.map((c) => block(c, level)).filter((t) => t !== '').join('\n\n');
    case 'definition':
      return '';
    default:
      return 'children' in node ? inlineAll(node.children as Nodes[]) : plainText(node);
  }
}

/** The report's Markdown as messenger text: blocks joined by one empty line. */
export function telegramText(markdown: string): string {
  const tree = parseMarkdown(markdown);
  const text = tree.children
    .map((n) => block(n))
    .filter((t) => t.trim() !== '')
    .join('\n\n');
  return text.replace(/\n{3,}/g, '\n\n').trim();
}
