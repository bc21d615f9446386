import { Connected } from '../shared/Connected';
import { mount } from '../shared/mount';

mount('overlay-root', <Connected page="overlay" />);
