"""Computer-vision client libraries of orvex."""
