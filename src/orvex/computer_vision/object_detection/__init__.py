"""Object-detection client library: ``algorithm.ObjectDetectionAlgorithm`` drives a served algorithm,
``utils`` holds the media classes (``Image``, ``URLImage``, ``Video``)."""
