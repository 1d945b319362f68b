/*
 * Hands the arguments to run_application() and returns its result as exit status.
 */
#include "app/application.h"

int main(int argc, char** argv) { return orvalen::app::run_application(argc, argv); }
