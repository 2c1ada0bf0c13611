// Every page test runs with room for a loaded machine: rendering a whole
// workspace in jsdom can take seconds when the machine is busy, and a wait
// that finds its element returns at once anyway.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 5_000 });
