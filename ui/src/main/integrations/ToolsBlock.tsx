// "Что умеет агент": what an agent reads through the cloud server, examples to ask, the tools'
// names, and the instruction file without a token.
import { Copy, Download, FileText, Search, Sparkles } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { copyWithToast, saveInstructions } from './actions';
import { TOOLS, instructionFile } from './instructions';
import { Fold } from './parts';

const CARDS = [
  { key: 'find', Icon: Search },
  { key: 'transcript', Icon: FileText },
  { key: 'reports', Icon: Sparkles },
] as const;

export function ToolsBlock({ serverUrl }: { serverUrl: string }) {
  const { t } = useTranslation('integrations');
  const examples = t('tools.examples', { returnObjects: true }) as unknown as string[];
  const file = () => instructionFile({ serverUrl, token: null });
  return (
    <section className="mk-mcp-block" data-testid="mcp-tools">
      <Fold
        title={t('tools.title')}
        testId="tools-toggle"
        badge={<span className="mk-mcp-badge">{t('tools.read_only')}</span>}
      >
        <div className="mk-mcp-cards">
          {CARDS.map(({ key, Icon }) => (
            <div key={key} className="mk-card mk-mcp-card">
              <Icon size={18} aria-hidden className="mk-mcp-card-icon" />
              <div className="mk-card-title">{t(`tools.${key}_title`)}</div>
              <div className="mk-card-text">{t(`tools.${key}_text`)}</div>
            </div>
          ))}
        </div>
        <p className="mk-mcp-label">{t('tools.examples_title')}</p>
        <ul className="mk-mcp-examples">
          {examples.map((text) => (
            <li key={text}>«{text}»</li>
          ))}
        </ul>
        <p className="mk-mcp-label">{t('tools.under_hood')}</p>
        <div className="mk-mcp-tool-names" data-testid="tool-names">
          {TOOLS.map((tool) => (
            <code key={tool.name}>{tool.name}</code>
          ))}
        </div>
        <div className="mk-mcp-instructions">
          <div>
            <p className="mk-mcp-label">{t('tools.instructions_title')}</p>
            <p className="mk-muted">{t('tools.instructions_text')}</p>
          </div>
          <div className="mk-mcp-actions">
            <button
              type="button"
              className="mk-button mk-button-secondary mk-button-small"
              data-testid="instructions-save"
              onClick={() => void saveInstructions(file(), false)}
            >
              <Download size={14} aria-hidden />
              {t('tools.save')}
            </button>
            <button
              type="button"
              className="mk-button mk-button-secondary mk-button-small"
              data-testid="instructions-copy"
              onClick={() => void copyWithToast(file())}
            >
              <Copy size={14} aria-hidden />
              {t('tools.copy')}
            </button>
          </div>
        </div>
      </Fold>
    </section>
  );
}
