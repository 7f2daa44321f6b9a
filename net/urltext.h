#pragma once

class QString;

namespace UrlText {

// text with the user name and password taken out of every URL in it
// ("ftp://alice:secret@host/x" becomes "ftp://host/x"); the rest stays as it
// is. Every message, log line and box that may hold a URL shows it so.
QString withoutUserInfo(const QString &text);

} // namespace UrlText
