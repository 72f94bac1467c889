"""Image augmentation pipelines."""


class Classification:
    """An ordered chain of image transforms for classification samples.

    Each transform takes an image array and returns a new one; calling the
    pipeline applies them in the order given.
    """

    def __init__(self, transforms=()):
        self.transforms = list(transforms)

    def __call__(self, image):
        for transform in self.transforms:
            image = transform(image)
        return image

    def __len__(self):
        return len(self.transforms)
