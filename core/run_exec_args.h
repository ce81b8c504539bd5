// Ports that a program's argument text asks for with "--port N" or "-p N".
#ifndef QUILLON_CORE_RUN_EXEC_ARGS_H_
#define QUILLON_CORE_RUN_EXEC_ARGS_H_

#include <string_view>
#include <vector>

namespace quillon {

// Every "--port" or "-p", then at least one blank (space, tab, line break,
// form feed, vertical tab), then two to five digits, found left to right
// without overlap; longer digit runs give their first five. Values outside
// 10..65535 are passed over. Duplicates are kept, in text order.
std::vector<int> PortOptionPorts(std::string_view args);

}  // namespace quillon

#endif  // QUILLON_CORE_RUN_EXEC_ARGS_H_
