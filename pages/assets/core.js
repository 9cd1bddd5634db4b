import { emitTo, listen, trace } from './bridge.js';

listen('ortavo://toast-ready', 'core', () => trace('toast is ready'));
trace('page started');
emitTo('toast', 'ortavo://core-ready', {}).catch((e) => trace(`core-ready not sent: ${e}`));
