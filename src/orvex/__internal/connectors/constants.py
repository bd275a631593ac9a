"""Status values a dataset job reports to the platform through its remote reporter."""

PULLING_DATASET = "pulling_dataset"
DATASET_PULLED = "dataset_pulled"
TRANSLATING_DATASET = "translating_dataset"
DATASET_TRANSLATED = "dataset_translated"
