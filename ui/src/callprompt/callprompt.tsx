import { Connected } from '../shared/Connected';
import { mount } from '../shared/mount';

mount('callprompt-root', <Connected page="callprompt" />);
