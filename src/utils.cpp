#include "utils.h"

namespace Velmora {

Array<int, 64, 64> dist;

}  // namespace Velmora
