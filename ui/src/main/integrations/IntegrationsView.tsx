// The view "Интеграции": outside AI assistants connected to the user's recordings through the
// service's cloud MCP server; direct API keys come later.
import { useTranslation } from 'react-i18next';
import { useView } from '../stores/view';
import { CloudMcpTab } from './CloudMcpTab';
import { Soon } from './parts';
import './integrations.css';

type Tab = 'cloud' | 'api';
const TABS: ReadonlyArray<{ tab: Tab; id: string; label: string }> = [
  { tab: 'cloud', id: 'mcp', label: 'tabs.mcp' },
  { tab: 'api', id: 'api', label: 'tabs.api' },
];

export function IntegrationsView() {
  const { t } = useTranslation('integrations');
  const chosen = useView((s) => s.integrationsTab);
  const patch = useView((s) => s.patch);
  const tab: Tab = chosen === 'api' ? 'api' : 'cloud';
  return (
    <section className="mk-view mk-integrations" data-view="integrations" data-testid="integrations-view">
      <header>
        <h1 className="mk-view-title">{t('title')}</h1>
        <p className="mk-muted mk-integrations-subtitle">{t('subtitle')}</p>
      </header>
      <div className="mk-view-tabs" role="tablist" aria-label={t('tabs.label')}>
        {TABS.map(({ tab: id, id: testId, label }) => (
          <button
            key={id}
            type="button"
            role="tab"
            id={`mk-integrations-tab-${testId}`}
            aria-controls="mk-integrations-panel"
            aria-selected={tab === id}
            className="mk-view-tab"
            data-testid={`integrations-tab-${testId}`}
            onClick={() => patch({ integrationsTab: id })}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <div id="mk-integrations-panel" role="tabpanel" aria-labelledby={`mk-integrations-tab-${tab === 'api' ? 'api' : 'mcp'}`}>
        {tab === 'api' ? <Soon title={t('api.soon')} text={t('api.text')} testId="api-soon" /> : <CloudMcpTab />}
      </div>
    </section>
  );
}
