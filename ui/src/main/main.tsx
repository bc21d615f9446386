import { Connected } from '../shared/Connected';
import { mount } from '../shared/mount';

mount('root', <Connected page="main" />);
