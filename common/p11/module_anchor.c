/* The module's own translation unit; all code comes from the layer libraries. */
