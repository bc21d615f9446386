import '@fontsource-variable/inter/wght.css';
import './main.css';
import { i18n } from '../shared/i18n';
import { mount } from '../shared/mount';
import { frontendLog } from './app/log';
import { App } from './App';

// The web view's idea of the network, at load and on every change.
frontendLog('info', `сеть по мнению вебвью при старте: onLine=${navigator.onLine}`);
window.addEventListener('online', () => frontendLog('info', 'вебвью: сеть появилась'));
window.addEventListener('offline', () => frontendLog('warn', 'вебвью: сеть пропала'));

document.documentElement.lang = i18n.language;
i18n.on('languageChanged', (lng) => {
  document.documentElement.lang = lng;
});

mount('root', <App />);
