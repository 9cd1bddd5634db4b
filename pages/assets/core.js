import { onToastReady, sendCoreReady, trace, useRouterLoader } from './lib/common.js';
import { installFetchShim } from './lib/fetch.js';

installFetchShim();
// The engine's router, loaded on the page's first message.
useRouterLoader(() => import('./engine/router.js'));
onToastReady(() => trace('toast is ready'));
trace('page started');
sendCoreReady().catch((e) => trace(`core-ready not sent: ${e}`));
