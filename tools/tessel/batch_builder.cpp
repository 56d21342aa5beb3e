// SPDX-License-Identifier: GPL-2.0-only
#include "batch_builder.h"

namespace tessel {

// Fills one batch at a time for the flow. A block goes through begin, then complete or
// endArriving, and handOn may run in between while its data is awaited. These steps share the open
// batch and the arriving flag, and add and begin get their batch from room.
bool BatchBuilder::add(const Job& job) {
  if (!room(false)) return false;
  open_->jobs.push_back(job);
  return true;
}

Block* BatchBuilder::begin(uint32_t number, uint32_t length, bool alone, uint64_t start) {
  if (alone && open_ && !open_->jobs.empty()) seal();
  if (!room(true)) return nullptr;
  Block block;
  block.number = number;
  block.size = flow_.layout().blockSize;
  block.length = length;
  block.out = open_->used;
  open_->used += block.size;
  Job job;
  job.what = block;
  job.start = start;
  open_->jobs.push_back(job);
  arriving_ = true;
  return open_->jobs.back().block();
}

void BatchBuilder::complete(const unsigned char* data, Chunk* c, uint64_t end) {
  arriving_ = false;
  open_->jobs.back().end = end;
  if (c) {
    arriving().data = data;
    flow_.use(*open_, c);
  }
  // An exact fit still counts as room: with 4096-byte blocks and 16384 bytes of output, 12288 used
  // keeps the batch open and 16384 seals it.
  if (open_->jobs.size() == open_->jobs.capacity() ||
      open_->used + flow_.layout().blockSize > open_->output.size)
    seal();
}

void BatchBuilder::endArriving(int signal, int error) {
  if (flow_.over() || !open_) return;
  Job& job = open_->jobs.back();
  // Copied first, because assigning job.what replaces the block that holds the number.
  uint32_t number = job.block()->number;
  if (signal || error) {
    RunEnd ending;
    ending.signal = signal;
    ending.cut = true;
    ending.error = error;
    ending.number = number;
    job.what = ending;
  } else {
    job.what = ShortRead{number};
  }
  arriving_ = false;
  seal();
}

void BatchBuilder::handOn(Wait wait) {
  if (!open_) return;
  // With three jobs and the last still arriving, two are complete.
  size_t complete = open_->jobs.size() - (arriving_ ? 1 : 0);
  if (complete > 0) {
    if (!arriving_) {
      seal();
      return;
    }
    Job job = open_->jobs.back();
    open_->jobs.pop_back();
    open_->used -= job.block()->size;
    seal();
    if (!(open_ = flow_.takeBatchHelping())) return;
    // The offset is relative to the batch's output, so it restarts at 0 here.
    job.block()->out = 0;
    open_->used = job.block()->size;
    open_->jobs.push_back(job);
  }
  if (arriving_ && wait == Wait::kForInput) flow_.awaitedWriting(arriving().number);
}

void BatchBuilder::seal() {
  if (!open_) return;
  if (!open_->jobs.empty())
    flow_.sealHelping(open_);
  else
    flow_.giveBack(open_);
  open_ = nullptr;
}

Batch* BatchBuilder::room(bool block) {
  const Layout& layout = flow_.layout();
  // A job without data needs only a free slot. Sealing at capacity keeps push_back from
  // reallocating the jobs.
  if (open_ && (open_->jobs.size() == open_->jobs.capacity() ||
                (block && (open_->used + layout.blockSize > open_->output.size ||
                           open_->chunksFull()))))
    seal();
  if (!open_) open_ = flow_.takeBatchHelping();
  return open_;
}

}  // namespace tessel
