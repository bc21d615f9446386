import '@fontsource-variable/inter/wght.css';
import './main.css';
import { mount } from '../shared/mount';
import { frontendLog } from './app/log';
import { App } from './App';

// The web view's idea of the network, at load and on every change.
frontendLog('info', `сеть по мнению вебвью при старте: onLine=${navigator.onLine}`);
window.addEventListener('online', () => frontendLog('info', 'вебвью: сеть появилась'));
window.addEventListener('offline', () => frontendLog('warn', 'вебвью: сеть пропала'));

mount('root', <App />);
