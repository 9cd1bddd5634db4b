// Promise helpers for the page tests.

/** Lets every promise chain that can move on do so. */
export const settle = () => new Promise((resolve) => setImmediate(resolve));

/** A promise the test settles by hand. */
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
