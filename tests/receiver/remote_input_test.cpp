// Placeholder until viewer input injection lands.
