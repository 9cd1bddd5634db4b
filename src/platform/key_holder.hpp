#pragma once
// Who holds the keyboard once the toast has been asked to give it back: the
// keys posted to another application wait for the answer.

namespace platform {

// ToastGaveBack: the toast held it and gave it back; the window it went to
// shows its focused field again only once it has heard that.
enum class KeyHolder { Nobody, ToastStillKey, ToastGaveBack, OwnWindowKey };

}  // namespace platform
