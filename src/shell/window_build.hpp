#pragma once
// The making of one of the shell's windows: its web view, its GTK window and
// the signal handlers that carry its page's calls and its events to the App.
// Builder::run makes each window with it; nothing else does.

#include <memory>

#include "shell/app.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace shell {

// The resolver of one page call, answering through reply (app.cpp, with the
// other replies).
Resolver resolver_for(WebKitScriptMessageReply* reply);

struct Builder::WindowBuild {
  // The window def describes, with its page loading unless that waits for the
  // first show. The first view made is given the web context; every later one
  // is made related to first_view and shares its web process.
  static std::unique_ptr<Window> build(App& app, const WindowDef& def, WebKitWebContext* web,
                                       WebKitWebView* first_view);

private:
  struct WindowCtx;
};

}  // namespace shell
