// The view "Интеграции": outside AI assistants connected to the user's recordings through the
// service's cloud MCP server.
import { useTranslation } from 'react-i18next';

export function IntegrationsView() {
  const { t } = useTranslation('integrations');
  return (
    <section className="mk-view" data-view="integrations">
      <h1 className="mk-view-title">{t('title')}</h1>
    </section>
  );
}
