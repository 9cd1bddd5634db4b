import { emitTo, listen, trace } from './bridge.js';

listen('ortavo://core-ready', 'toast', () => trace('core is ready'));
trace('page started');
emitTo('core', 'ortavo://toast-ready', {}).catch((e) => trace(`toast-ready not sent: ${e}`));
