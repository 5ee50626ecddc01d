// Card operations whose command families come with later features: none are
// left (the initialisation lives in lowlevel_init.cpp).
