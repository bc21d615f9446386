// The view "conference": one recording of the service.
import * as Tabs from '@radix-ui/react-tabs';
import { useTranslation } from 'react-i18next';
import { ChatTab } from '../chat/ChatTab';
import { ReportsTab } from '../reports/ReportsTab';
import { useView } from '../stores/view';

export function ConferenceView() {
  const id = useView((s) => s.selectedConferenceId);
  const { t } = useTranslation();
  return (
    <section className="mk-view" data-view="conference" data-conference={id ?? ''}>
      {id && (
        <Tabs.Root defaultValue="chat">
          <Tabs.List>
            <Tabs.Trigger value="chat">{t('chat:tab_title')}</Tabs.Trigger>
            <Tabs.Trigger value="reports">{t('reports:tab_title')}</Tabs.Trigger>
          </Tabs.List>
          <Tabs.Content value="chat">
            <ChatTab confId={id} />
          </Tabs.Content>
          <Tabs.Content value="reports">
            <ReportsTab confId={id} title="" />
          </Tabs.Content>
        </Tabs.Root>
      )}
    </section>
  );
}
