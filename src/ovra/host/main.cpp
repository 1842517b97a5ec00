/*
 * Hands the process arguments to the host program and returns its exit status.
 */
#include "ovra/host/ovra_token_host.h"

int main(int argc, char** argv) { return QV::OvraTokenHost::main(argc, argv); }
