// The error codes the core can answer, read from its C++ sources, so that a test can hold every
// one of them to a text in both languages. The core writes each code whole, in one of these forms:
//   ApiErrorCode("recording.cooldown")   ApiErrorCode code("x.y")   refusal("recording.not_active")
//   a row of a table whose struct names the column `code` or `…_code` (a text column):
//     constexpr BusinessKeyRow kFolderKeys[] = {{"item_not_found", "folder_not_found"}};
//   the fixed codes of the other kinds: `return "network.timeout";` inside `AppError::code()`.
// A code put together at run time escapes this reading: write codes whole.

// A comment, or a literal that may hold comment-like text: raw, string, then character literals
// (which also pair up digit separators, harmlessly: literals are kept as they are).
const COMMENT_OR_LITERAL = /\/\/[^\n]*|\/\*[\s\S]*?\*\/|\bR"([^(\s]*)\([\s\S]*?\)\1"|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'/g;

/** Source text with comments blanked out (line breaks kept); literals kept as they are. */
export function stripComments(source: string): string {
  return source.replace(COMMENT_OR_LITERAL, (m) => (m[0] === '/' ? m.replace(/[^\n]/g, ' ') : m));
}

/** The text between the brace at `open` and its partner, or null when it never closes. */
function braced(text: string, open: number): string | null {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      i += 1;
      while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
      continue;
    }
    if (c === '{') depth += 1;
    else if (c === '}') {
      depth -= 1;
      if (depth === 0) return text.slice(open + 1, i);
    }
  }
  return null;
}

/** `text` cut at the commas (or `separator`) that lie outside braces, brackets and strings. */
function topLevel(text: string, separator = ','): string[] {
  const parts: string[] = [];
  let depth = 0;
  let angles = 0; // template arguments, counted only outside braces and parentheses
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      i += 1;
      while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
      continue;
    }
    if ('{(['.includes(c)) depth += 1;
    else if ('})]'.includes(c)) depth -= 1;
    else if (depth === 0 && c === '<') angles += 1;
    else if (depth === 0 && c === '>' && text[i - 1] !== '-' && angles > 0) angles -= 1;
    else if (c === separator && depth === 0 && angles === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts.map((p) => p.trim()).filter((p) => p !== '');
}

const LITERAL = /^"((?:[^"\\]|\\.)*)"$/;
const CODE_FIELD = /^(?:code|\w+_code)$/;

/** Each struct's text fields in declaration order, with the positions of its code columns. */
function structs(text: string): Map<string, { fields: string[]; codes: number[] }> {
  const out = new Map<string, { fields: string[]; codes: number[] }>();
  for (const m of text.matchAll(/\bstruct\s+(\w+)\s*\{/g)) {
    const body = braced(text, m.index + m[0].length - 1);
    if (body === null) continue;
    const fields: string[] = [];
    const codes: number[] = [];
    for (const member of topLevel(body, ';')) {
      if (member.includes('(') || /^(?:using|static|friend|struct|enum)\b/.test(member)) continue;
      const declarators = topLevel(member.replace(/\{[^}]*\}|=[^,]*/g, ''));
      const isText = /string_view|char\s*\*/.test(member);
      for (const declarator of declarators) {
        const name = /(\w+)\s*(?:\[[^\]]*\])?$/.exec(declarator)?.[1];
        if (!name) continue;
        if (isText && CODE_FIELD.test(name)) codes.push(fields.length);
        fields.push(name);
      }
    }
    if (codes.length > 0) out.set(m[1], { fields, codes });
  }
  return out;
}

/** The innermost brace groups of an initializer: the rows of a table. */
function rows(initializer: string): string[] {
  const out: string[] = [];
  for (let i = 0; i < initializer.length; i += 1) {
    if (initializer[i] === '"') {
      i += 1;
      while (i < initializer.length && initializer[i] !== '"') i += initializer[i] === '\\' ? 2 : 1;
      continue;
    }
    if (initializer[i] !== '{') continue;
    const inner = braced(initializer, i);
    if (inner === null) break;
    if (!/[{}]/.test(inner.replace(/"(?:[^"\\]|\\.)*"/g, ''))) {
      out.push(inner);
      i += inner.length + 1;
    }
  }
  return out;
}

/** The codes in the tables of `text` whose struct has code columns. */
function tableCodes(text: string, known: Map<string, { fields: string[]; codes: number[] }>): string[] {
  if (known.size === 0) return [];
  const names = [...known.keys()].join('|');
  const declaration = new RegExp(
    `(?:std::array\\s*<\\s*)?\\b(${names})\\b(?:\\s*,\\s*\\w+\\s*>)?\\s+\\w+\\s*(?:\\[\\s*\\w*\\s*\\])?\\s*=?\\s*\\{`,
    'g',
  );
  const out: string[] = [];
  for (const m of text.matchAll(declaration)) {
    const shape = known.get(m[1])!;
    const initializer = braced(text, m.index + m[0].length - 1);
    if (initializer === null) continue;
    for (const row of rows(`{${initializer}}`)) {
      const items = topLevel(row);
      for (const column of shape.codes) {
        const name = shape.fields[column];
        const designated = items.find((item) => item.startsWith(`.${name}`))?.replace(/^\.\w+\s*=\s*/, '');
        const item = items.some((x) => x.startsWith('.')) ? designated : items[column];
        const literal = item ? LITERAL.exec(item) : null;
        if (literal && literal[1] !== '') out.push(literal[1]);
      }
    }
  }
  return out;
}

/** The fixed codes of `AppError::code()`. */
function kindCodes(text: string): string[] {
  const m = /\bAppError::code\(\)\s*const\s*\{/.exec(text);
  if (!m) return [];
  const body = braced(text, m.index + m[0].length - 1) ?? '';
  return [...body.matchAll(/\breturn\s+"((?:[^"\\]|\\.)*)"\s*;/g)].map((r) => r[1]);
}

/**
 * Every code the core can answer, each with the files that make it. `sources`: file path to text,
 * the core's headers and sources.
 */
export function coreErrorCodes(sources: Record<string, string>): Map<string, string[]> {
  const texts = Object.entries(sources).map(([path, source]) => [path, stripComments(source)] as const);
  const shared = new Map<string, { fields: string[]; codes: number[] }>();
  for (const [path, text] of texts) if (path.endsWith('.hpp')) for (const [k, v] of structs(text)) shared.set(k, v);

  const found = new Map<string, string[]>();
  const note = (code: string, path: string) => {
    const files = found.get(code) ?? [];
    if (!files.includes(path)) files.push(path);
    found.set(code, files);
  };
  for (const [path, text] of texts) {
    for (const m of text.matchAll(/\bApiErrorCode\b(?:\s+[A-Za-z_]\w*)?\s*[({]\s*"((?:[^"\\]|\\.)*)"/g)) {
      if (m[1] !== '') note(m[1], path);
    }
    for (const m of text.matchAll(/\brefusal\(\s*"((?:[^"\\]|\\.)*)"/g)) note(m[1], path);
    const known = new Map([...shared, ...structs(text)]);
    for (const code of tableCodes(text, known)) note(code, path);
    for (const code of kindCodes(text)) note(code, path);
  }
  return found;
}
