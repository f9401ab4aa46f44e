// The simulated backends live beside this file, one per port.
