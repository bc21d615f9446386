// The call prompt window's page.
import '@fontsource-variable/inter/wght.css';
import './callprompt.css';
import { I18nextProvider } from 'react-i18next';
import { i18n } from '../shared/i18n';
import { mount } from '../shared/mount';
import { CallPromptPage } from './CallPromptPage';

document.documentElement.dataset.window = 'callprompt';

mount(
  'callprompt-root',
  <I18nextProvider i18n={i18n}>
    <CallPromptPage />
  </I18nextProvider>,
);
