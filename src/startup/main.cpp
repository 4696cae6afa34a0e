#include "platform/log.h"

int main() {
  qb::fatal("not built yet");
}
