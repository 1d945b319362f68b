#include "app/application.h"

namespace orvalen::app {

int run_application(int, char**) { return 0; }

}  // namespace orvalen::app
