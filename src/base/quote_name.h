// File names as messages show them: quoted for a POSIX shell the way GNU ls's shell-escape-always
// style quotes them, so that a message stays one line of plain text whatever bytes the name holds.
#pragma once

#include <string>
#include <string_view>

namespace linkharvest {

// `name` in single quotes, each single quote inside as '\'' (a name whose only special bytes are
// single quotes goes in double quotes instead: "a'b"). Bytes a terminal would act on or that are
// no text go outside the quotes as $'...' with C escapes (\n, \t, \033, \377): the C0 controls,
// DEL, bytes that are not UTF-8, and the UTF-8 of the C1 controls, of the line and paragraph
// separators and of the bidirectional controls. Other UTF-8 stays as it is. Pasted into a shell,
// the result names the file again.
std::string quote_name(std::string_view name);

}  // namespace linkharvest
