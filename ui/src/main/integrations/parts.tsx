// Small pieces the integrations view repeats: the "soon" note, a fold-out, a block of text to
// copy, and a copy button.
import { ChevronDown, ChevronRight, Copy } from 'lucide-react';
import { type ReactNode, useId, useState } from 'react';
import { copyWithToast } from './actions';

export function Soon({ title, text, testId }: { title: string; text: string; testId: string }) {
  return (
    <div className="mk-integrations-note" data-testid={testId}>
      <span className="mk-integrations-soon">{title}</span>
      <p className="mk-muted">{text}</p>
    </div>
  );
}

/** A heading that opens and closes what is under it; closed at first. */
export function Fold(props: { title: ReactNode; testId?: string; badge?: ReactNode; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <div className="mk-fold" data-open={open}>
      <button
        type="button"
        className="mk-fold-head"
        aria-expanded={open}
        aria-controls={id}
        data-testid={props.testId}
        onClick={() => setOpen(!open)}
      >
        {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
        <span>{props.title}</span>
        {props.badge}
      </button>
      {open && (
        <div className="mk-fold-body" id={id}>
          {props.children}
        </div>
      )}
    </div>
  );
}

export function CopyButton(props: { text: string; label: string; testId?: string; primary?: boolean }) {
  return (
    <button
      type="button"
      className={`mk-button ${props.primary ? 'mk-button-primary' : 'mk-button-secondary'} mk-button-small`}
      data-testid={props.testId}
      onClick={() => void copyWithToast(props.text)}
    >
      <Copy size={14} aria-hidden />
      {props.label}
    </button>
  );
}

/** Text meant to be pasted somewhere else, as it is, with its copy button. */
export function CodeBlock(props: { text: string; copyLabel: string; testId?: string; copyTestId?: string }) {
  return (
    <div className="mk-code">
      <pre className="mk-code-text" data-testid={props.testId}>
        {props.text}
      </pre>
      <CopyButton text={props.text} label={props.copyLabel} testId={props.copyTestId} />
    </div>
  );
}
