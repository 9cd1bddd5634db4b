import { onToastReady, sendCoreReady, trace } from './lib/common.js';

onToastReady(() => trace('toast is ready'));
trace('page started');
sendCoreReady().catch((e) => trace(`core-ready not sent: ${e}`));
