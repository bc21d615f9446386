// Diagrams of reports, drawn by Mermaid. Loaded on demand: only a report with a diagram pulls this
// module and Mermaid into the page.
//
// Mermaid runs in its strict mode (no scripts, no clicks, labels as SVG text rather than HTML) and
// its SVG is sanitised again before it reaches the page. It needs nothing the page's policy
// forbids: no eval, no inline script, only inline styles.
import DOMPurify from 'dompurify';
import mermaid from 'mermaid';

let initialized = false;
let drawn = 0;

function initialize(): void {
  if (initialized) return;
  initialized = true;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    // A broken diagram throws; the page shows its source instead of Mermaid's error picture.
    suppressErrorRendering: true,
    theme: 'neutral',
    fontFamily: 'inherit',
    maxTextSize: 50_000,
    maxEdges: 500,
  });
}

/** An SVG with scripts, handlers, links and foreign HTML taken out; its own styles kept. */
export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ADD_TAGS: ['style'],
    FORBID_TAGS: ['a', 'foreignObject', 'script', 'image', 'use'],
    ALLOW_DATA_ATTR: false,
  });
}

/** The diagram of `source` as sanitised SVG; rejects when Mermaid cannot read it. */
export async function drawDiagram(source: string): Promise<string> {
  initialize();
  drawn += 1;
  const id = `mk-diagram-${drawn}`;
  try {
    await mermaid.parse(source);
    const { svg } = await mermaid.render(id, source);
    return sanitizeSvg(svg);
  } finally {
    // Mermaid measures in scratch elements of the document; a failed render may leave them.
    document.getElementById(id)?.remove();
    document.getElementById(`d${id}`)?.remove();
  }
}
