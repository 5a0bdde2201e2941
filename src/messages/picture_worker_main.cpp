// velmarinth-picture-worker: decodes one untrusted picture under limits (picture_worker.hpp).
#include "messages/picture_worker.hpp"

int main(int argc, char** argv) { return vlm::messages::picture_worker_main(argc, argv); }
