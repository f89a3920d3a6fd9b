// kestra_adder PREFIX COUNT: adds COUNT entries with the model names PREFIX-0 ... to the
// database the environment names, then prints "done"; on the first failure it prints
// "failed <reason>" and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tavmux/kestra.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("failed usage: kestra_adder PREFIX COUNT\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string model = prefix + "-" + std::to_string(i);
    if (DBAddEntryEx(model.c_str(), "LPT1", 0x40000020u) == 0) {
      std::printf("failed %s\n", KestraLastError());
      return 1;
    }
  }
  std::printf("done\n");
  return 0;
}
