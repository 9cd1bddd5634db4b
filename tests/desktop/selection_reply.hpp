#pragma once
// What the test programs that own a selection answer a requestor with.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

// The SelectionNotify that ends a request: `property` holds the value, None refuses it.
inline void answer_request(Display* d, const XSelectionRequestEvent& request, Atom property) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = property;
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

// The TARGETS list `targets` into the requestor's `property`.
inline void write_targets(Display* d, const XSelectionRequestEvent& request, Atom property,
                          const std::vector<Atom>& targets) {
  XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
}
