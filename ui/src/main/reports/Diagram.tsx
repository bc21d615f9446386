// One diagram of a report: drawn once Mermaid has loaded; until then, and when it cannot be
// drawn, its source stays readable.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

type Drawing = { kind: 'pending' } | { kind: 'drawn'; svg: string } | { kind: 'broken' };

export function Diagram({ source }: { source: string }) {
  const { t } = useTranslation('reports');
  const [drawing, setDrawing] = useState<Drawing>({ kind: 'pending' });
  useEffect(() => {
    let current = true;
    setDrawing({ kind: 'pending' });
    import('./diagrams')
      .then(({ drawDiagram }) => drawDiagram(source))
      .then(
        (svg) => current && setDrawing({ kind: 'drawn', svg }),
        () => current && setDrawing({ kind: 'broken' }),
      );
    return () => {
      current = false;
    };
  }, [source]);

  if (drawing.kind === 'drawn') {
    // The SVG comes sanitised from `drawDiagram`.
    return <div className="mk-diagram" data-testid="report-diagram" dangerouslySetInnerHTML={{ __html: drawing.svg }} />;
  }
  return (
    <div className={drawing.kind === 'broken' ? 'mk-diagram-source mk-diagram-broken' : 'mk-diagram-source'} data-testid="report-diagram-source">
      {drawing.kind === 'broken' && <p className="mk-muted">{t('report.diagram_broken')}</p>}
      <pre>
        <code>{source}</code>
      </pre>
    </div>
  );
}
