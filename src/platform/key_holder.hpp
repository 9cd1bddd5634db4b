#pragma once
// Who holds the keyboard once the toast has been asked to give it back: the
// keys posted to another application wait for the answer.

namespace platform {

enum class KeyHolder { Nobody, ToastStillKey, OwnWindowKey };

}  // namespace platform
