#include "app/run_app.h"

int main() {
  varnolt::run_app();
  return 0;
}
