/*
 * Passes the argument vector unchanged to run, whose result becomes the exit status.
 */
#include "front/front.h"

int main(int argc, char **argv)
{
	return run(argc, argv);
}
