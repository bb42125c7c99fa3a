// zelvotouch-pty-feeder: a pseudo-terminal that plays a touch controller. Prints the device's path (a link that goes
// before the terminal closes), then for each line "touch X Y" on standard input sends a finger resting on raw
// (X, Y); ends at end of input.
#include "packets.h"
#include "pty_device.h"

#include <iostream>
#include <sstream>
#include <string>

int main()
{
    testing_support::PtyDevice device;
    std::cout << device.path() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        int x = 0, y = 0;
        if (words >> command >> x >> y && command == "touch")
            device.send(caltest::touch(x, y));
        else
            std::cerr << "zelvotouch-pty-feeder: expected \"touch X Y\", got \"" << line << "\"\n";
    }
    return 0;
}
