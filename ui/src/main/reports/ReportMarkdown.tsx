// A report's Markdown with its formulas and diagrams drawn. The formula and diagram renderers are
// loaded only for a report that has formulas or diagrams; until they arrive, their source shows.
import type { Element } from 'hast';
import { useEffect, useMemo, useState } from 'react';
import type { Components } from 'react-markdown';
import remarkMath from 'remark-math';
import type { Pluggable, PluggableList } from 'unified';
import { Markdown } from '../../shared/Markdown';
import { Diagram } from './Diagram';
import { parseMarkdown, remarkPlainDollars, remarkReport, reportFeatures } from './markdown';

/** The text of a fenced "mermaid" block inside `pre`, or null for any other block. */
function diagramSource(pre: Element | undefined): string | null {
  const code = pre?.children.find((c): c is Element => c.type === 'element' && c.tagName === 'code');
  const classes = code?.properties.className;
  if (!code || !Array.isArray(classes) || !classes.some((c) => String(c).toLowerCase() === 'language-mermaid')) return null;
  return code.children.map((c) => (c.type === 'text' ? c.value : '')).join('').replace(/\n$/, '');
}

const components: Components = {
  pre: ({ node, children }) => {
    const source = diagramSource(node);
    return source === null ? <pre>{children}</pre> : <Diagram source={source} />;
  },
};

export function ReportMarkdown({ text, name }: { text: string; name: string }) {
  const features = useMemo(() => reportFeatures(parseMarkdown(text)), [text]);
  const [math, setMath] = useState<Pluggable | null>(null);
  useEffect(() => {
    if (!features.math || math) return;
    let current = true;
    void import('./math').then(({ rehypeMath }) => current && setMath(() => rehypeMath));
    return () => {
      current = false;
    };
  }, [features.math, math]);

  const plugins = useMemo<PluggableList>(() => [remarkMath, remarkPlainDollars, [remarkReport, { name }]], [name]);
  const rehypePlugins = useMemo<PluggableList>(() => (math ? [math] : []), [math]);
  return (
    <Markdown
      text={text}
      className="mk-markdown mk-report-markdown"
      plugins={plugins}
      rehypePlugins={rehypePlugins}
      components={features.diagrams ? components : undefined}
    />
  );
}
