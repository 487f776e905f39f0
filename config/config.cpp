#include "config/config.hpp"

namespace vesk::config {

IniStruct Ini;

}  // namespace vesk::config
