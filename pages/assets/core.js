import { onToastReady, sendCoreReady, trace } from './lib/common.js';
import { installFetchShim } from './lib/fetch.js';

installFetchShim();
onToastReady(() => trace('toast is ready'));
trace('page started');
sendCoreReady().catch((e) => trace(`core-ready not sent: ${e}`));
