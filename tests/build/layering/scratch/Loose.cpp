// A file in a folder that no layer holds.
int loose = 0;
