// The overlay windows' page: the device menu when the address asks for one, else the bar. The
// query is read as data; the kind is never put into the page as markup.
import '@fontsource-variable/inter/wght.css';
import './overlay.css';
import { I18nextProvider } from 'react-i18next';
import { i18n } from '../shared/i18n';
import { mount } from '../shared/mount';
import { BarPage, MenuPage } from './OverlayPage';
import { menuFromQuery } from './state';

const menu = menuFromQuery(window.location.search);
document.documentElement.dataset.window = menu ? 'menu' : 'bar';
mount(
  'overlay-root',
  <I18nextProvider i18n={i18n}>
    {menu ? <MenuPage kind={menu.kind} alignEnd={menu.alignEnd} /> : <BarPage />}
  </I18nextProvider>,
);
