#include "app/run_app.h"
#include "base/heap_limits.h"

int main() {
  varnolt::limit_retained_heap();
  varnolt::run_app();
  return 0;
}
